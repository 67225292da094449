/*
 * Hands over to console_main and returns its result as exit status.
 */
#include "gui/console_app.hpp"

int main() { return kelv::console::console_main(); }
