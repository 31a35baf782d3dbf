#pragma once
// Stable UUIDs for the strings of a message (embedded HTML segments keep their
// identity across regenerations). A root body part creates one on first
// request and its copies share it; the HTML generation of composed messages
// fills and reads it.
class uuid_provider_t {
};
