#pragma once
#error "the program's own storage/bitmap_file_name.h, not quon's"
