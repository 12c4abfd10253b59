/*
 * Declares low(), whose result main.cpp adds to that of fixture().
 */
#pragma once

int low();
