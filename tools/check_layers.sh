#!/usr/bin/env bash
# Fails when a folder includes a project header from a folder that is not below it in the layer
# list of the design. Tests and the tools beside the layers (testing/, examples/, bench/, fuzz/)
# may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

# Top to bottom. A folder may include only folders listed after it.
layers=(
  desktop
  syncer/app
  syncer/app/handlers
  syncer/app/loader
  syncer/app/sync
  syncer/app/elements
  syncer/app/net
  syncer/core/database
  syncer/core/indexes
  syncer/core/search
  syncer/core/store
  syncer/core/checksum
  syncer/core/records
  syncer/core/db/repair
  syncer/core/db
  syncer/core/base
  proto
  platform
)

rank_of() {  # folder -> index in the list, or nothing when the path is no layer
  local path=$1 best="" best_len=0 i
  for i in "${!layers[@]}"; do
    local layer=${layers[$i]}
    if [[ "$path" == "$layer" || "$path" == "$layer"/* ]] && ((${#layer} > best_len)); then
      best=$i
      best_len=${#layer}
    fi
  done
  echo "$best"
}

status=0
while IFS= read -r file; do
  case "$file" in
    *_test.cc | testing/* | examples/* | bench/* | fuzz/*) continue ;;
  esac
  dir=$(dirname "$file")
  own=$(rank_of "$dir")
  [[ -n "$own" ]] || continue
  while IFS= read -r line; do
    header=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$line")
    target=$(rank_of "$(dirname "$header")")
    [[ -n "$target" ]] || continue
    # The same folder is fine; otherwise the header's folder must lie below.
    if [[ "${layers[$target]}" != "${layers[$own]}" ]] && ((target <= own)); then
      echo "$file: includes $header, but ${layers[$target]}/ is not below ${layers[$own]}/"
      status=1
    fi
  done < <(grep -E '^#include "' "$file" || true)
done < <(git ls-files -- '*.cc' '*.h'; git ls-files --others --exclude-standard -- '*.cc' '*.h')
exit $status
