// The bounds of the five time fields: one table for the parser and for the
// reasons given when it refuses a line.
#ifndef CORVANE_FIELD_BOUNDS_H
#define CORVANE_FIELD_BOUNDS_H

struct SchBounds {
    int lower, upper;
};
extern const SchBounds kSchFieldBounds[5];

#endif
