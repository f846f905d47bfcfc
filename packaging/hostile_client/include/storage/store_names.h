#pragma once
#error "the program's own storage/store_names.h, not quon's"
