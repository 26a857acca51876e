#!/bin/sh
# Fails when a shared library exports a symbol of the generated service code
# (namespace orvane::ovix, its vtables, type information, guard variables, or
# standard templates instantiated on its types).
status=0
for lib in "$@"; do
    if ! symbols=$(nm -D --defined-only "$lib" 2>/dev/null); then
        echo "cannot read $lib"
        status=1
        continue
    fi
    bad=$(echo "$symbols" | awk '{print $NF}' |
          grep -E '^_Z(T[VIST]|GV|Th[n0-9_]*|Tv[n0-9_]*)?NK?6orvane|^_ZNK?(St|9__gnu_cxx).*IN6orvane')
    if [ -n "$bad" ]; then
        echo "$lib exports service symbols:"
        echo "$bad" | c++filt
        status=1
    fi
done
[ $status -eq 0 ] && echo "no service symbols exported by: $*"
exit $status
