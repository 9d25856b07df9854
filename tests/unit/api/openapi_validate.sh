#!/usr/bin/env bash
# Validates the API description with an independent OpenAPI 3.1 schema validator, and checks
# that the same validator refuses a copy of the document that breaks the format.
set -euo pipefail
doc=$1
validator=$2
if [ ! -x "$validator" ]; then
  echo "validator $validator is missing: scripts/test installs it (scripts/lib/packages.sh)" >&2
  exit 1
fi
"$validator" "$doc"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A path parameter that does not say where it is, and a reference to nothing.
python3 - "$doc" "$scratch" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
ops = [op for item in doc["paths"].values() for op in item.values()]
first = next(op for op in ops if op.get("parameters"))
first["parameters"][0].pop("in")
json.dump(doc, open(sys.argv[2] + "/no-in.json", "w"))
doc = json.load(open(sys.argv[1]))
ops = [op for item in doc["paths"].values() for op in item.values()]
ops[0]["responses"]["200"] = {"$ref": "#/components/responses/Nothing"}
json.dump(doc, open(sys.argv[2] + "/dangling.json", "w"))
PY
for broken in no-in dangling; do
  if "$validator" "$scratch/$broken.json" >/dev/null; then
    echo "the validator accepted the broken copy $broken.json" >&2
    exit 1
  fi
done
echo "openapi document valid; broken copies refused"
