#pragma once
#error "the program's own support/shared_memory_view.h, not quon's"
