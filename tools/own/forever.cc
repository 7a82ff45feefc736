// forever: says it has started, then sleeps in pause until a signal ends it.

#include <stdio.h>
#include <unistd.h>

int main() {
  printf("forever: started\n");
  for (;;)
    pause();
}
