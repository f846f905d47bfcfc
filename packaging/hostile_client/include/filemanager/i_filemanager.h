#pragma once
#error "the program's own filemanager/i_filemanager.h, not quon's"
