/*
 * Declares Salutation for both its definition and its caller, Greeting.
 */
#pragma once

const char *Salutation();
