#pragma once
#error "the program's own interfaces/lock_annotations.h, not quon's"
