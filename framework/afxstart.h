// What every program of the project does first thing, before it opens anything.
#pragma once

// POSIX: descriptors 0, 1 and 2 are made valid (opened on /dev/null where they are closed), so
// that a port or file opened later never lands on them and receives what the program prints;
// SIGPIPE is ignored, so that a reader that goes away makes output fail quietly instead of
// ending the program in the middle of an update. Windows: nothing to do, the standard handles
// are not numbered like the program's own files.
void AfxStartProcess();
