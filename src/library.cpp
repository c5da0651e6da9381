// What happens when the library is loaded into a process and unloaded again.
// The attach/detach work itself lives with the trace configuration; this file only hooks it to the loader.
