#!/usr/bin/env bash
# The shipped agent carries none of the contract layer and the checked one carries it: the layer's
# report texts and the pages it names are looked for in both images.
# usage: check_unchecked.sh SHIPPED.exe CHECKED.exe
set -u
marks=('contract broken: ' 'Extended Window Styles' 'FreeContextBuffer function (sspi.h)')
status=0
for mark in "${marks[@]}"; do
  if grep -aqF -- "$mark" "$1"; then echo "$(basename "$1") holds '$mark'"; status=1; fi
  if ! grep -aqF -- "$mark" "$2"; then echo "$(basename "$2") lacks '$mark'"; status=1; fi
done
[ $status = 0 ] && echo "$(basename "$1"): no contract layer; $(basename "$2"): contract layer in"
exit $status
