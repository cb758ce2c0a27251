"""Writes a copy of libstdc++ 12's <expected> that clang can read with std::any.

clang rejects std::expected<std::any, E> (and so core::Result<std::any>)
with libstdc++ 12: while it checks whether the converting constructors can
copy an expected, std::any's constructor asks whether that same expected is
copyable, and clang stops at the cycle ("satisfaction of constraint ...
depends on itself") where g++ goes on. Newer standard libraries cut the
cycle by keeping the converting constructors out of copies of the same type;
this copy does the same, for the thread-safety check only (it parses, it
never builds what the programs run).

  python3 patch-expected.py <libstdc++ expected header> <output file>
"""
import sys

source, target = sys.argv[1], sys.argv[2]
text = open(source).read()

converting = [
    ("\trequires is_constructible_v<_Tp, const _Up&>\n\t      && is_constructible_v<_Er, const _Gr&>\n",
     "\trequires (!is_same_v<expected<_Up, _Gr>, expected>)\n\t      && is_constructible_v<_Tp, const _Up&>\n"
     "\t      && is_constructible_v<_Er, const _Gr&>\n"),
    ("\trequires is_constructible_v<_Tp, _Up>\n\t      && is_constructible_v<_Er, _Gr>\n",
     "\trequires (!is_same_v<expected<_Up, _Gr>, expected>)\n\t      && is_constructible_v<_Tp, _Up>\n"
     "\t      && is_constructible_v<_Er, _Gr>\n"),
    ("\t  && (!__expected::__is_unexpected<remove_cvref_t<_Up>>)\n\t  && is_constructible_v<_Tp, _Up>\n",
     "\t  && (!__expected::__is_unexpected<remove_cvref_t<_Up>>)\n\t  && (!is_base_of_v<expected, remove_cvref_t<_Up>>)\n"
     "\t  && is_constructible_v<_Tp, _Up>\n"),
]
for old, new in converting:
    if text.count(old) != 1:
        sys.exit(f"patch-expected: {source} is not the header this patch knows")
    text = text.replace(old, new)
open(target, "w").write(text)
