/*
 * Turns the optional result of string() into a flag and an output text.
 */
#include "resourcetext.h"

bool ResourceText::LoadResString(int id, QString& out) const
{
    std::optional<QString> text = string(id);
    if (!text) {
        return false;
    }
    out = *text;
    return true;
}
