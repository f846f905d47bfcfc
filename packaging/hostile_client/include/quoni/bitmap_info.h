#pragma once
#error "the program's own quoni/bitmap_info.h, not quon's"
