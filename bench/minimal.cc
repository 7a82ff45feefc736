// minimal: a program that does nothing, the floor every start-up figure of
// the benchmark is held against: exec, the loader, the C library, exit.

int main() {}
