// The program's entry point.
#include "app/startup.h"

int main() { twvpn_desktop::process_entry(); }
