#pragma once
#error "the program's own filemanager/directory_file_manager.h, not quon's"
