// The first download of one user as the service pages it: 100,000 objects at scale 1 (1,000
// threads with their inbox positions, documents, messages and sections, 5,000 users and their
// contacts, 2,000 signals, company members, folders and workgroups), mixed realistic text,
// sequences and part checksums. Made from fixed seeds, ids included, so every run writes the
// same records.
#ifndef BENCH_FIRST_SYNC_CORPUS_H_
#define BENCH_FIRST_SYNC_CORPUS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "proto/syncer.pb.h"

namespace syncer {

struct Corpus {
  std::string user_id;
  std::vector<Payload> pages;
  size_t objects = 0;
};

// `scale` multiplies every count.
Corpus MakeCorpus(int scale);

}  // namespace syncer

#endif  // BENCH_FIRST_SYNC_CORPUS_H_
