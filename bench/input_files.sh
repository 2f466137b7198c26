# Sourced by the benchmark scripts: fills the array files with every regular
# file directly inside each folder argument (sorted) and every file argument,
# noting and skipping anything else; exits when nothing is left.
files=()
for arg in "$@"; do
  if [[ -d "$arg" ]]; then
    while IFS= read -r -d '' f; do files+=("$f"); done \
      < <(find "$arg" -maxdepth 1 -type f -print0 | sort -z)
  elif [[ -f "$arg" ]]; then
    files+=("$arg")
  else
    echo "note: $arg is neither a file nor a folder; skipped" >&2
  fi
done
((${#files[@]})) || { echo "no input files" >&2; exit 2; }
