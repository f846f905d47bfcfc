#pragma once
#error "the program's own quoni/types.h, not quon's"
