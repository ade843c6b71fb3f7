/*
 * Hands the command line to RunAgent and exits with its status.
 */
#include "agent/agent.h"

int main(int argc, char** argv) { return quellan::RunAgent(argc, argv); }
