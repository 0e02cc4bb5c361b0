#!/usr/bin/env bash
# The compiler launcher of every layer's library: runs the compile, then reads
# the dependency file the compiler wrote for ninja (-MF) and fails the compile
# when the translation unit read a file under src/ outside its own layer and
# the layers it may use, directly or through them (cmake/layers.cmake). What
# counts is what the compiler opened, so an include spelt through a macro, a
# continued line, a digraph or #include_next is seen like any other.
#   layer_compile.sh <root> <layer map> <layer> <usable layers,…> <all layers,…> <compiler command…>
# The map holds "<path under src/> <layer>" for every file of every layer.
set -u
root=$1 map=$2 layer=$3 usable=$4 order=$5
shift 5
"$@" || exit
depfile="" source="" prev=""
for arg in "$@"; do
  [[ $prev == -MF ]] && depfile=$arg
  [[ $prev == -c ]] && source=$arg
  prev=$arg
done
if [[ -z $depfile || ! -f $depfile ]]; then
  echo "layers: $source (${layer}): the compiler wrote no dependency file" >&2
  exit 1
fi
# One path a line: the target before the colon and the line continuations go.
mapfile -t deps < <(sed -e '1s/^[^:]*://' -e 's/\\$//' "$depfile" | tr -s ' \t' '\n\n' | sed '/^$/d')
[[ -n $source ]] && source=$(realpath -m -- "$source")
realpath -m -- "${deps[@]}" | awk -v root="$root/" -v layer="$layer" -v usable="$usable" -v order="$order" \
    -v source="$source" -v binary="$PWD/" '
  BEGIN {
    n = split(order, names, ",")
    for (i = 1; i <= n; i++) rank[names[i]] = i
    m = split(usable, u, ",")
    ok[layer] = 1
    for (i = 1; i <= m; i++) ok[u[i]] = 1
    shown = index(source, root) == 1 ? substr(source, length(root) + 1) : source
  }
  FNR == NR { layer_of[$1] = $2; next }
  $0 == source || index($0, binary) == 1 || index($0, root) != 1 { next }
  {
    rel = substr($0, length(root) + 1)
    if (rel !~ /^src\//) {
      printf "layers: %s (%s) includes %s, which lies outside src/\n", shown, layer, rel
      bad = 1
      next
    }
    rel = substr(rel, 5)
    theirs = layer_of[rel]
    if (theirs == "") {
      printf "layers: %s (%s) includes %s, which belongs to no layer\n", shown, layer, rel
      bad = 1
    } else if (!(theirs in ok)) {
      why = rank[theirs] > rank[layer] ? "a higher layer" : "a layer " layer " may not use"
      printf "layers: %s (%s) includes %s (%s), %s\n", shown, layer, rel, theirs, why
      bad = 1
    }
  }
  END { exit bad }' "$map" - >&2
