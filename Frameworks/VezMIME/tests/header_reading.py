#!/usr/bin/env python3
r"""Header fields and attachments of message files as Python's email package
(policy.default) reads them, and what a reader stricter than the package
would refuse.

For every file given, prints "== <file>", then one line for each header field
of the message, in order:

    <lower-case name>\t<value>

one line for each part with a file name:

    attachment\t<file name, control characters as \xHH>\t<decoded body in hex>

and one line "! <problem>" for each line longer than 998 octets, header line
of only blanks, encoded word longer than 75 characters or not closed on its
line, and defect the package reports in any part.

The value of an address field is its addresses as "display name <address>"
joined by " | ", of any other field the decoded text. Display names are
decoded by the package's RFC 2047 decoder (email.header), which drops the
blank between two encoded words as the RFC says; the reader of policy.default
keeps it inside a display name.
"""
import email.policy
import re
import sys
from email.header import decode_header, make_header
from email.parser import BytesParser
from email.utils import getaddresses

ENCODED_WORD = re.compile(rb'=\?[^?\s]+\?[bBqQ]\?[^?\s]*\?=')
ADDRESS_FIELDS = {'from', 'to', 'cc', 'bcc', 'reply-to', 'sender'}


def visible(text):
    """Control characters as \\xHH."""
    return ''.join('\\x%02X' % ord(c) if ord(c) < 0x20 or ord(c) == 0x7F else c for c in text)


def problems(data):
    found = []
    header = data.split(b'\n\n', 1)[0]
    for number, line in enumerate(data.split(b'\n')):
        if len(line) > 998:
            found.append('line %d has %d octets' % (number + 1, len(line)))
    for line in header.split(b'\n'):
        if line and not line.strip():
            found.append('header line of only blanks')
        start = line.find(b'=?')
        while start != -1:
            word = ENCODED_WORD.match(line, start)
            if not word:
                found.append('encoded word not closed on its line: %r' % line[start:start + 40])
                break
            if len(word.group()) > 75:
                found.append('encoded word of %d characters' % len(word.group()))
            start = line.find(b'=?', word.end())
    return found


def main():
    for name in sys.argv[1:]:
        with open(name, 'rb') as f:
            data = f.read()
        message = BytesParser(policy=email.policy.default).parsebytes(data)
        print('== ' + name)
        raw = dict((field.lower(), str(value)) for field, value in message.raw_items())
        for field, value in message.items():
            if field.lower() in ADDRESS_FIELDS:
                unfolded = raw[field.lower()].replace('\r', '').replace('\n', '')
                text = ' | '.join('%s <%s>' % (str(make_header(decode_header(name))), address)
                                  for name, address in getaddresses([unfolded]))
            else:
                text = str(value)
            print('%s\t%s' % (field.lower(), text.replace('\n', '\\n')))
            for defect in getattr(value, 'defects', ()):
                print('! %s in %s' % (type(defect).__name__, field.lower()))
        for part in message.walk():
            name = part.get_filename()
            if name is not None:
                payload = part.get_payload(decode=True) or b''
                print('attachment\t%s\t%s' % (visible(name), payload.hex()))
            for defect in part.defects:
                print('! ' + type(defect).__name__)
            if part is not message:
                for field, value in part.items():
                    for defect in getattr(value, 'defects', ()):
                        print('! %s in %s' % (type(defect).__name__, field.lower()))
        for problem in problems(data):
            print('! ' + problem)


main()
