#include "mediakeeper/run.hpp"

int main(int argc, char** argv) { return mediakeeper::run_service(argc, argv); }
