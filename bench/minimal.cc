// minimal: a program that does nothing, the floor every start-up figure of
// the benchmark is held against: exec, the C library's start, exit. Built
// and linked as the lab's programs are.

int main() {}
