#!/usr/bin/env python3
"""How Python's email package reads header fields, for the comparison test.

Usage: python_email_reading.py FOLDER

Reads every msg_*.txt in FOLDER (Python's own e-mail test messages), and a few
messages that Python's email package writes itself (display names with
specials, non-ASCII names and subjects, long file names in RFC 2231 sections),
and prints one JSON list: for each message, for each MIME part, the header
fields as written (bytes as Latin-1 code points) and as Python reads them
(decoded text, address pairs or parameters).
"""
import email
import email.policy
import json
import os
import sys
from email.headerregistry import Address, Group
from email.message import EmailMessage

POLICY = email.policy.default

ADDRESS_FIELDS = {
    'from', 'to', 'cc', 'bcc', 'reply-to', 'sender', 'resent-from', 'resent-to',
    'resent-cc', 'resent-bcc', 'resent-sender', 'resent-reply-to',
}
PARAMETER_FIELDS = {'content-type', 'content-disposition'}
# Fields whose value is structured text Python rewrites (dates, identifiers,
# received traces); only their presence is compared.
SKIPPED_FIELDS = {'date', 'message-id', 'received', 'references', 'in-reply-to', 'resent-date', 'resent-message-id'}


def as_latin1(value):
    return value.encode('ascii', 'surrogateescape').decode('latin-1')


def reading(name, raw):
    lower = name.lower()
    record = {'name': lower, 'raw': as_latin1(raw)}
    try:
        header = POLICY.header_fetch_parse(name, raw)
    except Exception as error:  # Python gives up on the value
        record['error'] = type(error).__name__
        return record
    if lower in ADDRESS_FIELDS:
        record['addresses'] = [[a.display_name, a.addr_spec] for a in header.addresses]
    elif lower in PARAMETER_FIELDS:
        record['parameters'] = sorted([k.lower(), str(v)] for k, v in header.params.items())
    elif lower not in SKIPPED_FIELDS:
        record['text'] = str(header)
    return record


def message_record(label, data):
    message = email.message_from_bytes(data, policy=POLICY)
    parts = []
    for part in message.walk():
        parts.append([reading(name, raw) for name, raw in part.raw_items()])
    return {'message': label, 'parts': parts}


def written_by_python():
    """Messages whose headers Python's own encoder writes."""
    names = [
        'Smith, John', 'J\u00f6rg M\u00fcller', "Se\u00e1n O'Brien", 'Say "hi" \\ bye', 'boss@corp.example',
        'Team: a', 'M\u00fcller, J\u00f6rg (IT)', '\u65e5\u672c\u8a9e \u30c6\u30b9\u30c8', 'a' * 90,
        '\u00c9milie ' * 12, '=?utf-8?q?not_encoded?=', 'B\u00f3ss@corp.example,', 'J\u00f6rg "JJ" <j@x.example>',
    ]
    subjects = [
        'Gr\u00fc\u00dfe aus K\u00f6ln', 'Re: caf\u00e9 \u2014 ' * 8, '\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd',
        'plain ASCII subject that is long enough to be folded by the writer, it goes on and on for a while',
    ]
    files = [
        'r\u00e9sum\u00e9 2024.pdf', 'a;b=c "d".txt', '\u00e4' * 60 + '.txt', 'plain.txt', 'x' * 100 + '.txt',
        '\u00e4"; size=1.pdf',
    ]
    messages = []
    for i, name in enumerate(names):
        m = EmailMessage(policy=POLICY)
        m['From'] = Address(display_name=name, addr_spec='from%d@example.org' % i)
        m['To'] = [Address(display_name=name, addr_spec='to%d@example.org' % i), Address(addr_spec='second@example.org')]
        m['Cc'] = Group(display_name='Team', addresses=[Address(display_name=name, addr_spec='cc%d@example.org' % i)])
        m['Subject'] = subjects[i % len(subjects)]
        m.set_content('body')
        m.add_attachment(b'data', maintype='application', subtype='octet-stream', filename=files[i % len(files)])
        messages.append(('written-%d' % i, m.as_bytes(policy=email.policy.SMTP)))
    return messages


def main():
    folder = sys.argv[1]
    records = []
    for name in sorted(os.listdir(folder)):
        if name.startswith('msg_') and name.endswith('.txt'):
            with open(os.path.join(folder, name), 'rb') as f:
                records.append(message_record(name, f.read()))
    for label, data in written_by_python():
        records.append(message_record(label, data))
    json.dump(records, sys.stdout, ensure_ascii=False)


if __name__ == '__main__':
    main()
