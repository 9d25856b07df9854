/*
 * Hands the arguments to Main and returns its exit status.
 */
#include "app/server.hpp"

int main(int argc, char** argv) { return korvane::app::Main(argc, argv); }
