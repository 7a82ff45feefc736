// mqpair: a POSIX message queue pair. "mqpair serve /NAME" makes the queue
// /NAME and its answer queue /NAME.back, waits for one question and answers
// it, then unlinks both; "mqpair ask /NAME TEXT" asks and prints the answer.

#include <fcntl.h>
#include <mqueue.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char *argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: mqpair serve /NAME | mqpair ask /NAME TEXT\n");
    return 2;
  }
  char back[300];
  snprintf(back, sizeof back, "%s.back", argv[2]);
  struct mq_attr attr = {0, /* mq_maxmsg */ 4, /* mq_msgsize */ 64, 0, {}};
  char text[64];
  if (strcmp(argv[1], "serve") == 0) {
    mqd_t in = mq_open(argv[2], O_RDONLY | O_CREAT, 0600, &attr);
    mqd_t out = mq_open(back, O_WRONLY | O_CREAT, 0600, &attr);
    printf("server: waiting\n");
    // The receive sleeps until a question comes.
    ssize_t n = mq_receive(in, text, sizeof text, nullptr);
    text[n > 0 ? n : 0] = '\0';
    printf("server: got %s\n", text);
    mq_send(out, "yes", 3, /* prio */ 0);
    mq_unlink(argv[2]);
    mq_unlink(back);
    return 0;
  }
  mqd_t out = mq_open(argv[2], O_WRONLY);
  mqd_t in = mq_open(back, O_RDONLY);
  mq_send(out, argc > 3 ? argv[3] : "?", strlen(argc > 3 ? argv[3] : "?"), 0);
  ssize_t n = mq_receive(in, text, sizeof text, nullptr);
  text[n > 0 ? n : 0] = '\0';
  printf("client: the answer is %s\n", text);
  return 0;
}
