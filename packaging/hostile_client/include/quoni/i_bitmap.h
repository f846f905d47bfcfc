#pragma once
#error "the program's own quoni/i_bitmap.h, not quon's"
