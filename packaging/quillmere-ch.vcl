# Varnish in front of the site's replicas (through one balancer), for EDGE_PURGE: the replicas
# tell it which addresses changed with PURGE, so it may keep every answer for the s-maxage they
# give (EDGE_MAX_AGE). Start it as the README says:
#   varnishd -a :6081 -f /etc/varnish/quillmere-ch.vcl -s malloc,256m -p http_gzip_support=off
vcl 4.1;

# The balancer in front of the replicas (nginx's upstream), or a single replica.
backend default {
    .host = "127.0.0.1";
    .port = "8090";
}

# The replicas' own addresses: only they may purge.
acl purgers {
    "127.0.0.1";
    "::1";
}

sub vcl_recv {
    if (req.method == "PURGE") {
        if (client.ip !~ purgers) {
            return (synth(405, "Not allowed"));
        }
        return (purge);
    }

    # The site answers pages by HX-Request and Accept-Encoding and its language redirects by
    # Accept-Language (Vary): each is cut down here to the values the site tells apart, so that
    # a page has at most six objects, not one per browser's spelling.
    if (req.http.HX-Request != "true") {
        unset req.http.HX-Request;
    }
    # The first coding the client takes (q above 0) in the site's order of preference.
    if (req.http.Accept-Encoding ~ "(?i)(^|,)\s*br\s*(;\s*q\s*=\s*(1(\.0*)?|0?\.[0-9]*[1-9][0-9]*))?\s*(,|$)") {
        set req.http.Accept-Encoding = "br";
    } elsif (req.http.Accept-Encoding ~ "(?i)(^|,)\s*gzip\s*(;\s*q\s*=\s*(1(\.0*)?|0?\.[0-9]*[1-9][0-9]*))?\s*(,|$)") {
        set req.http.Accept-Encoding = "gzip";
    } else {
        unset req.http.Accept-Encoding;
    }
    # As the site reads it: the first listed tag that is, or begins with, a language it has;
    # quality values are not read.
    set req.http.Accept-Language = regsub(req.http.Accept-Language,
        "^(?:[^,]*,)*?\s*(de|en)(?:-[^,;]*)?\s*(?:;[^,]*)?(?:,.*)?$", "\1");
    if (req.http.Accept-Language !~ "^(de|en)$") {
        set req.http.Accept-Language = "de";
    }
}

# One site behind every host name: the replicas purge by path, whatever Host the visitors use.
sub vcl_hash {
    hash_data(req.url);
    return (lookup);
}
