#!/usr/bin/env python3
"""The text of single-part messages as Python's email package decodes it.

For every file given, prints one line:

    <file>\t<hexadecimal bytes of the decoded body>

The transfer encoding (quoted-printable, base64, 7bit, 8bit) is undone by the
package itself. When the Content-Type says format=flowed, the decoded text is
then read as RFC 3676 flowed text here: stuffing removed, soft line breaks
joined (with DelSp honoured), and each line written back with its quote
marks followed by one space ("> text"; a quote line without text keeps just
its marks).
"""
import sys
from email.parser import BytesParser
from email import policy


def deflow(text, delsp):
    ends_with_linefeed = text.endswith('\n')
    lines = text.split('\n')
    if ends_with_linefeed:
        lines.pop()
    out = []
    pending = None  # (depth, content) of a paragraph still flowing
    for line in lines:
        depth = len(line) - len(line.lstrip('>'))
        content = line[depth:]
        if content.startswith(' '):
            content = content[1:]
        flowed = content.endswith(' ') and content != '-- '
        if flowed and delsp:
            content = content[:-1]
        if pending is not None and pending[0] == depth:
            content = pending[1] + content
        elif pending is not None:
            out.append(pending)
        pending = None
        if flowed:
            pending = (depth, content)
        else:
            out.append((depth, content))
    if pending is not None:
        out.append(pending)
    written = []
    for depth, content in out:
        if depth == 0:
            written.append(content)
        elif content:
            written.append('>' * depth + ' ' + content)
        else:
            written.append('>' * depth)
    result = '\n'.join(written)
    if ends_with_linefeed and written:
        result += '\n'
    return result


def main():
    for name in sys.argv[1:]:
        with open(name, 'rb') as f:
            message = BytesParser(policy=policy.compat32).parse(f)
        body = message.get_payload(decode=True)
        if message.get_param('format', '').lower() == 'flowed':
            delsp = message.get_param('delsp', '').lower() == 'yes'
            charset = message.get_content_charset() or 'us-ascii'
            body = deflow(body.decode(charset), delsp).encode(charset)
        print(name + '\t' + body.hex())


if __name__ == '__main__':
    main()
