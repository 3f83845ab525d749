#!/usr/bin/python3
"""Pre-tokenizer reference for unicode_test: the qwen2, granite and gpt2 patterns run by
the `regex` module.

    split_reference.py IN OUT

IN holds one text per line, hex-encoded UTF-8. For each text OUT gets four lines:
qwen2, granite, gpt2 (pieces in the GPT-2 byte alphabet) and gpt2 raw (UTF-8 pieces),
each the pieces hex-encoded and separated by spaces.

\\s is Unicode's White_Space set (the regex module's \\s adds the separators U+001C..U+001F)
and the contractions fold ASCII letters only.
"""
import sys

import regex

WS = r"\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
S = f"[{WS}]"
NOT_S = f"[^{WS}]"
OTHER = rf"[^{WS}\p{{L}}\p{{N}}]"
CONTRACTIONS_FOLDED = r"'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD]"

QWEN2 = regex.compile(
    CONTRACTIONS_FOLDED + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}"
    + rf"| ?{OTHER}+[\r\n]*|{S}*[\r\n]+|{S}+(?!{NOT_S})|{S}+")
GRANITE = regex.compile(
    CONTRACTIONS_FOLDED + r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
    + rf"| ?{OTHER}+|{S}*[\r\n]+|{S}+(?!{NOT_S})|{S}+")
GPT2 = regex.compile(
    r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+"
    + rf"| ?{OTHER}+|{S}+(?!{NOT_S})|{S}+")


def bytes_to_unicode():
    # The byte alphabet as published with GPT-2.
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) \
        + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, map(chr, cs)))


BYTE_TEXT = bytes_to_unicode()


def written(piece):
    return "".join(BYTE_TEXT[b] for b in piece.encode("utf-8"))


def hex_pieces(pieces):
    return " ".join(p.encode("utf-8").hex() for p in pieces)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    with open(src) as f, open(dst, "w") as out:
        for line in f:
            text = bytes.fromhex(line.strip()).decode("utf-8")
            for pattern in (QWEN2, GRANITE, GPT2):
                out.write(hex_pieces([written(p) for p in pattern.findall(text)]) + "\n")
            out.write(hex_pieces(GPT2.findall(text)) + "\n")


if __name__ == "__main__":
    main()
