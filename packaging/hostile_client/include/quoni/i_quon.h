#pragma once
#error "the program's own quoni/i_quon.h, not quon's"
