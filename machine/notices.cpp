/*
 * Keeps a bounded list of notices behind one mutex and hands readers a copy made under it.
 */
#include "machine/notices.h"

#include <utility>

namespace machine {

void Notices::post(Notice notice) {
  const std::lock_guard lock(mutex_);
  if (notices_.size() < MAX_NOTICES) notices_.push_back(std::move(notice));
}

std::vector<Notice> Notices::posted() const {
  const std::lock_guard lock(mutex_);
  return notices_;
}

}  // namespace machine
