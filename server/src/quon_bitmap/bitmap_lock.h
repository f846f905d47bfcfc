#pragma once

#include <condition_variable>

#include "interfaces/thread_annotations.h"

namespace kestrin::dovrel::quon {

// The one lock of all bitmap handles of the process, and the condition on which a handle
// operation waits for another to change a bitmap's access state. Every IBitmap operation of a
// QuonBitmap holds bitmapMutex once, from start to end, except while it waits or works on the disk
// (a transfer, a commit, the check of a client's file). bitmapCondition is only ever woken for all
// waiters at once.
extern RecursiveMutex bitmapMutex;
extern std::condition_variable_any bitmapCondition;

}  // namespace kestrin::dovrel::quon
