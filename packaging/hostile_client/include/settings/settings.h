#pragma once
#error "the program's own settings/settings.h, not quon's"
