#include "sandbox/mqueue.h"

#include <fcntl.h>

namespace sandbox {

std::optional<struct mq_attr> posix_queue(const std::string &name) {
  mqd_t q = mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
  if (q == static_cast<mqd_t>(-1))
    return std::nullopt;
  struct mq_attr a {};
  int r = mq_getattr(q, &a);
  (void)mq_close(q);
  if (r != 0)
    return std::nullopt;
  return a;
}

} // namespace sandbox
