;<?php exit; __halt_compiler();
; Settings of init.php (INI, values taken as written; quote a value to keep spaces).
; The first line keeps this file's content from being served as text.
;
; key       the reply key as hexadecimal, byte for byte the player's KESTRUNE_REPLY_KEY
; error     "1" (as a number: "1", "01") refuses the player; errormsg says why
; message   "1" shows msg, and the player starts
; payload   zlib (default) | empty (no payload) | notzlib (a payload that is not zlib data)
; envelope  exact (default) | newline (a line break after the end marker) | lowercase (tags in lower case)
; A setting left out is left out of the reply.

key = F1E5E2E5F0EDFBE920E2E5F2E5F0EEEA
error = 0
message = 0
