/*
 * Entry point: the whole launch is app_run's, and main returns 0 if it returns.
 */
#include "shell/app_run.h"

int main(int argc, char** argv) { quorvelin::app_run(argc, argv); }
