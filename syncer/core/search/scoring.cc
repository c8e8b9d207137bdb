#include "syncer/core/search/scoring.h"

namespace syncer::search {
namespace {

using autocomplete::MatchFeatureVector;

// One term of the sum. Most weights are single precision and are added in float; three are
// double, and their terms are added in double and rounded back to float.
struct Term {
  int field;
  float weight;
  double double_weight;  // Used instead of `weight` when not 0.
};

// The order of the terms is part of the result: float addition is not associative.
constexpr Term kTerms[] = {
    {MatchFeatureVector::kTitleTermCoverageFieldNumber, 10, 0},
    {MatchFeatureVector::kThreadLogAffinityFieldNumber, 5, 0},
    {MatchFeatureVector::kModifiedRecencyFieldNumber, 5, 0},
    {MatchFeatureVector::kOpenedRecencyFieldNumber, 5, 0},
    {MatchFeatureVector::kAuthorScoreFieldNumber, 3, 0},
    {MatchFeatureVector::kEditorScoreSumFieldNumber, 2, 0},
    {MatchFeatureVector::kPhraseScoreMaxFieldNumber, 1, 0},
    // A recently opened thread is what the user most likely looks for: its recency counts twice.
    {MatchFeatureVector::kOpenedRecencyFieldNumber, 5, 0},
    {MatchFeatureVector::kIsSelfFieldNumber, 50, 0},
    {MatchFeatureVector::kIsUserFieldNumber, 5, 0},
    {MatchFeatureVector::kIsFolderFieldNumber, 25, 0},
    {MatchFeatureVector::kIsThreadFieldNumber, 15, 0},
    {MatchFeatureVector::kHasUserAffinityFieldNumber, 0, 15.8},
    {MatchFeatureVector::kNamePrefixMatchFieldNumber, 0, 0},
    {MatchFeatureVector::kNamePrefixCoverageFieldNumber, 45, 0},
    {MatchFeatureVector::kIsWorkgroupFieldNumber, 45, 0},
    {MatchFeatureVector::kIsDocumentFieldNumber, 1, 0},
    {MatchFeatureVector::kIsChannelFieldNumber, 0, 0.7},
    {MatchFeatureVector::kIsGroupChatFieldNumber, 0, 0.5},
    {MatchFeatureVector::kIsTwoPersonChatFieldNumber, 0, 0},
    {MatchFeatureVector::kSpareFeature22FieldNumber, 5, 0},
    {MatchFeatureVector::kUserLogAffinityFieldNumber, 7, 0},
    {MatchFeatureVector::kFolderLogAffinityFieldNumber, 5, 0},
};

using Setter = void (MatchFeatureVector::*)(float);

constexpr Setter kSetters[Features::kCount] = {
    nullptr,
    &MatchFeatureVector::set_title_term_coverage,
    nullptr,
    &MatchFeatureVector::set_thread_log_affinity,
    &MatchFeatureVector::set_modified_recency,
    &MatchFeatureVector::set_opened_recency,
    &MatchFeatureVector::set_author_score,
    &MatchFeatureVector::set_editor_score_sum,
    &MatchFeatureVector::set_phrase_score_max,
    &MatchFeatureVector::set_spare_feature_9,
    &MatchFeatureVector::set_is_self,
    &MatchFeatureVector::set_is_user,
    &MatchFeatureVector::set_is_folder,
    &MatchFeatureVector::set_is_thread,
    &MatchFeatureVector::set_has_user_affinity,
    &MatchFeatureVector::set_name_prefix_match,
    &MatchFeatureVector::set_name_prefix_coverage,
    &MatchFeatureVector::set_is_workgroup,
    &MatchFeatureVector::set_is_document,
    &MatchFeatureVector::set_is_channel,
    &MatchFeatureVector::set_is_group_chat,
    &MatchFeatureVector::set_is_two_person_chat,
    &MatchFeatureVector::set_spare_feature_22,
    &MatchFeatureVector::set_user_log_affinity,
    &MatchFeatureVector::set_folder_log_affinity,
    &MatchFeatureVector::set_spare_feature_25,
};

}  // namespace

double Score(const Features& features) {
  float sum = 0;
  for (const Term& term : kTerms) {
    const float feature = features.Get(term.field);
    if (term.double_weight != 0) {
      sum = static_cast<float>(static_cast<double>(sum) +
                               static_cast<double>(feature) * term.double_weight);
    } else {
      sum = sum + feature * term.weight;
    }
  }
  return sum;
}

void ToMessage(const Features& features, MatchFeatureVector* message) {
  for (int field = 0; field < Features::kCount; ++field) {
    if (features.Has(field) && kSetters[field] != nullptr)
      (message->*kSetters[field])(features.Get(field));
  }
}

}  // namespace syncer::search
