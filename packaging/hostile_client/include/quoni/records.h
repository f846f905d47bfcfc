#pragma once
#error "the program's own quoni/records.h, not quon's"
