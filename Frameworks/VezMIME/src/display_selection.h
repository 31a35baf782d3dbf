#pragma once
// What of a message is displayed: the members of `body_part_t` that choose an
// alternative and walk the displayed parts are declared with the class; this
// is the inline-or-attachment decision.
//
// The user defaults read here are read at every call (absent is false):
//   KsPreferPlainText         prefer a non-blank text/plain alternative to HTML
//   KsNeverDisplayHTML        display a multipart/related as all its parts
//   KsNeverInlinePDF          every application/pdf part is an attachment
//   KsNeverInlineAttachments  every application or image part is an attachment
#include <VezMIME/body_part.h>

#include <string>

// "inline" or "attachment". Parts that can be shown (text the viewer knows,
// images, single-page PDFs, messages and multiparts) are inline unless their
// Content-Disposition says otherwise; everything else is an attachment. With
// `related_inline`, an image that an HTML body references by Content-ID
// inside multipart/related is inline unless marked "attachment" explicitly.
std::string get_disposition(body_part_t& part, bool related_inline);
