// hexadecimal field parser
