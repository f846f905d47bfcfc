#pragma once
#error "the program's own storage/job_mark.h, not quon's"
