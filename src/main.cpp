#include "app.h"

int main(int argc, char** argv) { return lumenfold::run(argc, argv); }
