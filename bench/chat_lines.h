// Chat messages as people write them: short and long, in several languages, with emoji and
// punctuation. The benchmarks' corpora take their message texts from these.
#ifndef BENCH_CHAT_LINES_H_
#define BENCH_CHAT_LINES_H_

namespace bench {

inline constexpr const char* kChatLines[] = {
    "Can we move the design review to Thursday afternoon?",
    "Sure, 3pm works for me.",
    "I've updated the budget spreadsheet with the Q3 numbers 📊",
    "ok",
    "Who's taking notes today? I can do it if nobody else wants to.",
    "Link to the draft: see the doc pinned in this thread",
    "Thanks! Looks good, just two small comments on section 4.",
    "👍",
    "Running 5 min late, start without me",
    "Merci, c'est noté. On en reparle demain ?",
    "Does anyone have the customer's contact at Zürich?",
    "lgtm",
    "Shipping this today unless someone objects.",
    "Danke! Ich schaue es mir heute Abend an.",
};

}  // namespace bench

#endif  // BENCH_CHAT_LINES_H_
