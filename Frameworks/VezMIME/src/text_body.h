#pragma once
// The composer's text model of a message: the text the user types, with its
// attribute runs and markup. A body part only shares it (`attributed_text`)
// and, when the part dies, marks it detached so that text edits still in
// flight stop writing into a part that is gone. The composer's text bodies
// add the rest of the model.
struct text_body_t {
  bool detached = false; // no longer belongs to a body part; late results are dropped
};
