// The sub-commands of the cipc tool. Each lives in its own file (NAME.cpp) and is listed once in the table of
// main.cpp. argv[0] is the sub-command's name; the result is the process's exit status (see cli.h).
#pragma once

int run_listen(int argc, char** argv);
int run_send(int argc, char** argv);
int run_ping(int argc, char** argv);
int run_bench(int argc, char** argv);
int run_ls(int argc, char** argv);
int run_errstr(int argc, char** argv);
int run_trace(int argc, char** argv);
int run_reg(int argc, char** argv);
int run_version(int argc, char** argv);
int run_bridge(int argc, char** argv);
