#include "mediakeeper/run.hpp"

#ifdef KEEPER_JEMALLOC
#include <jemalloc/jemalloc.h>

// jemalloc's settings, read when it starts, before `main`. The service runs for
// days; its threads (the main loop, a database thread per open store, the
// stores' background threads, the blocking pool) allocate in turn, and what
// they free must go back to the system rather than stay with the thread that
// freed it:
// - two arenas: few enough that the memory one thread frees serves the
//   others, enough that the main loop and the database threads seldom wait
//   for each other (each thread also keeps a small cache of its own);
// - freed pages go back to the system within about a second, through a
//   thread of jemalloc's own, also while the service is idle.
const char* malloc_conf = "narenas:2,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
#endif

int main(int argc, char** argv) { return mediakeeper::run_service(argc, argv); }
