#!/bin/sh
# Runs the README's simulator recipe as a reader would copy it: the block
# after its marker comment, from the top of a clone after `make` (here a
# scratch directory whose build/ is this build tree).
# Usage: tests/readme_recipe.sh README BUILD_DIR
set -eu
readme=$1
build=$(cd "$2" && pwd)
top=$(mktemp -d /tmp/korrin-recipe-XXXXXX)
trap 'rm -rf "$top"' EXIT
ln -s "$build" "$top/build"

awk '/^<!-- the simulator recipe/ { marked = 1; next }
     marked && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" > "$top/recipe.sh"
[ -s "$top/recipe.sh" ] || { echo "readme_recipe: no simulator recipe in $readme"; exit 1; }

# The recipe leaves its scratch board behind for the reader to look at: keep
# it inside ours.
out=$(cd "$top" && TMPDIR=$top sh -e recipe.sh 2>&1) || { echo "$out"; echo "readme_recipe: the recipe failed"; exit 1; }
echo "$out"
for want in 'Board answers as the primary target.' 'Velmora finished.' 'korrin: exit status 0, update flag 0' 'accepted=5' 'eot=acked'; do
    printf '%s\n' "$out" | grep -qxF "$want" || { echo "readme_recipe: no line '$want'"; exit 1; }
done
