#pragma once
#error "the program's own interfaces/thread_annotations.h, not quon's"
