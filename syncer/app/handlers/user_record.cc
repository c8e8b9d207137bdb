/*
 * Merges user record data that needs more than a plain copy: one element's preferences, and
 * milestone flags addressed by field name. UpdateUserRecord calls both with fields of the user's
 * working copy and marks the matching field dirty afterwards; neither function here does that.
 */
#include "syncer/app/handlers/user_record.h"

#include <google/protobuf/descriptor.h>

#include <set>
#include <vector>

namespace syncer {

void MergeElementPreferences(
    const proto::elements::ElementPreferences& update,
    google::protobuf::RepeatedPtrField<proto::elements::ElementPreferences>* preferences,
    google::protobuf::RepeatedPtrField<proto::elements::DirtyElementPreference>* dirty) {
  proto::elements::ElementPreferences* entry = nullptr;
  for (proto::elements::ElementPreferences& stored : *preferences) {
    if (stored.element_config_id() == update.element_config_id()) {
      entry = &stored;
      break;
    }
  }
  google::protobuf::RepeatedPtrField<proto::elements::ElementPreferences_Pref> old_prefs;
  if (entry != nullptr) {
    // Swapping empties the entry in place, so it keeps its position and id while its prefs are
    // rebuilt.
    old_prefs.Swap(entry->mutable_prefs());
  } else {
    entry = preferences->Add();
    entry->set_element_config_id(update.element_config_id());
  }
  proto::elements::DirtyElementPreference* changed = dirty->Add();
  changed->set_element_config_id(update.element_config_id());
  std::set<std::string> updated_keys;
  for (const proto::elements::ElementPreferences_Pref& pref : update.prefs()) {
    if (!pref.value().empty()) *entry->add_prefs() = pref;
    // Recorded even when the value is empty; otherwise the loop below would bring the deleted pref
    // back. With a=1, b=2 stored and an update of b="" and c=3, the result is c=3, a=1, and the
    // dirty keys are b, c.
    updated_keys.insert(pref.key());
    changed->add_keys(pref.key());
  }
  for (const proto::elements::ElementPreferences_Pref& pref : old_prefs) {
    if (!updated_keys.contains(pref.key())) *entry->add_prefs() = pref;
  }
}

void SetUsageMilestones(const google::protobuf::RepeatedPtrField<std::string>& names,
                        proto::users::UsageMilestones* milestones) {
  const google::protobuf::Descriptor* descriptor = milestones->GetDescriptor();
  const google::protobuf::Reflection* reflection = milestones->GetReflection();
  for (const std::string& name : names) {
    const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByName(name);
    // SetBool aborts on a field that is repeated or not a bool, so such names are skipped here.
    if (field == nullptr || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_BOOL ||
        field->is_repeated()) {
      continue;
    }
    reflection->SetBool(milestones, field, true);
  }
}

}  // namespace syncer
