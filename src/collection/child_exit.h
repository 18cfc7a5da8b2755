// src/collection/child_exit.h: how a worker process, or a reader of its own, ends. The collection
// tells a child that ended by a signal (a crash) from one that exited; the exit codes say why for
// a person reading a trace.
#pragma once

// Every name or member given was read and its records sent: nothing is left to do.
constexpr int CHILD_DONE = 0;
// It could not start, or its records could not be sent: the collection's end is gone or full of
// trouble, and nothing more of it would be read.
constexpr int CHILD_CANNOT_SEND = 1;
// What came through its job pipe or ring broke off mid-frame or was no frame a writer sends.
constexpr int CHILD_BAD_FRAMES = 2;

// Memory ran out outside a file's reading: the child ends as the kernel's out-of-memory killer
// would end it (SIGKILL), so that it never goes back into code that expects memory.
[[noreturn]] void endAsOutOfMemory();
